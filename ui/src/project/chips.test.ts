import { describe, expect, it } from "vitest";
import { chipMatches, findChip, searchTerms } from "./chips";
import { testCatalog, testChip } from "./testCatalog";

describe("findChip", () => {
  it.each([
    ["STM32F103C8Tx", "STM32F103C8Tx"],
    ["STM32F103C8T6", "STM32F103C8Tx"],
    ["  stm32f103c8t6tr ", "STM32F103C8Tx"],
    ["STM32F103C8T7", "STM32F103C8Tx"],
    ["STM32F030F4P6", "STM32F030F4Px"],
    ["stm32f030f4px", "STM32F030F4Px"],
    // Too short for a part number: it must equal a catalog name apart from case.
    ["STM32F103C8", undefined],
    ["STM32F103C8T", undefined],
    ["STM32F103C9T6", undefined],
    ["", undefined],
  ])("%j finds %s", (text, name) => {
    expect(findChip(testCatalog, text)?.name).toBe(name);
  });

  it("keeps a P that belongs to the part number", () => {
    const catalog = { ...testCatalog, chips: [{ ...testChip("STM32F103C8Tx"), name: "STM32G031K8TxP" }] };
    expect(findChip(catalog, "STM32G031K8T6P")?.name).toBe("STM32G031K8TxP");
    expect(findChip(catalog, "STM32G031K8T6")).toBeUndefined();
  });

  it("finds nothing without a catalog", () => expect(findChip(undefined, "STM32F103C8Tx")).toBeUndefined());
});

describe("chipMatches", () => {
  const bluePill = testChip("STM32F103C8Tx");
  it.each([
    ["", true],
    ["   ", true],
    ["lqfp48  64kb", true],
    ["f103 c8", true],
    ["64", true],
    ["20KB", true],
    ["LQFP64", false],
    ["128kb", false],
    ["c8 lqfp100", false],
  ])("the search %j matches the blue pill: %s", (text, expected) => {
    expect(chipMatches(bluePill, searchTerms(text))).toBe(expected);
  });

  it("takes 64KB as the size only", () => {
    const f429 = testChip("STM32F429ZITx");
    expect(chipMatches({ ...f429, name: "STM32F429ZI64" }, searchTerms("64"))).toBe(true);
    expect(chipMatches({ ...f429, name: "STM32F429ZI64" }, searchTerms("64kb"))).toBe(false);
  });
});

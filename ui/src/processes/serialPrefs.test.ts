import { afterEach, describe, expect, it, vi } from "vitest";
import { SERIAL_DEFAULTS, SERIAL_PREFS_KEY, loadSerialPrefs, saveSerialPrefs } from "./serialPrefs";

afterEach(() => localStorage.clear());

describe("serial prefs", () => {
  it.each([
    ["nothing stored", null],
    ["text that is not JSON", "{port:"],
    ["a JSON value that is no object", "[1,2]"],
  ])("%s gives the defaults", (_, stored) => {
    if (stored !== null) localStorage.setItem(SERIAL_PREFS_KEY, stored);
    expect(loadSerialPrefs()).toEqual(SERIAL_DEFAULTS);
  });

  it("fills fields missing from the stored prefs with their defaults and keeps unknown ones", () => {
    localStorage.setItem(SERIAL_PREFS_KEY, JSON.stringify({ port: "/dev/ttyACM0", hex: true, extra: 1 }));
    expect(loadSerialPrefs()).toEqual({ ...SERIAL_DEFAULTS, port: "/dev/ttyACM0", hex: true, extra: 1 });
  });

  it("reads back what it saved and survives a storage that throws", () => {
    const prefs = { ...SERIAL_DEFAULTS, baud: 9600, ending: "crlf" };
    saveSerialPrefs(prefs);
    expect(loadSerialPrefs()).toEqual(prefs);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(() => saveSerialPrefs(prefs)).not.toThrow();
    expect(loadSerialPrefs()).toEqual(SERIAL_DEFAULTS);
  });
});

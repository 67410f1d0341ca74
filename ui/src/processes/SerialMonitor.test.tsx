import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SerialPortEntry } from "../commands";
import { loadEnglish } from "../test/english";
import { type NativeCall, channelId, fakeNative } from "../test/fakeNative";
import { terminals } from "../test/fakeTerminal";
import { untilIdle } from "../test/untilIdle";
import { SERIAL_DEFAULTS, SERIAL_PREFS_KEY } from "./serialPrefs";

vi.mock("./terminal", () => import("../test/fakeTerminal"));

// The line-ending labels are looked up when the module loads.
await loadEnglish();
const { SerialMonitor } = await import("./SerialMonitor");

// --- A native side with serial ports --------------------------------------------------------------

const ACM: SerialPortEntry = { name: "/dev/ttyACM0", description: "STLink (0483:374B)" };
const USB: SerialPortEntry = { name: "/dev/ttyUSB1", description: "" };

class SerialWorld {
  ports: SerialPortEntry[] = [ACM, USB];
  failures: Record<string, string> = {};
  channel = 0;
  private next = 0;
  readonly fake = fakeNative((call) => this.answer(call));

  private answer(call: NativeCall) {
    if (call.cmd in this.failures) return { error: this.failures[call.cmd] };
    if (call.cmd === "serial_ports") return { ok: this.ports };
    if (call.cmd === "serial_open") {
      this.channel = channelId(call.args.events);
      this.next = 0;
    }
    return { ok: null };
  }
  calls(cmd: string) {
    return this.fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }
  /** The open port's reader sends a message. */
  emit(message: object) {
    act(() => this.fake.deliver([{ c: this.channel, i: this.next++, m: message }]));
  }
  data(text: string | number[]) {
    this.emit({ kind: "data", bytes: typeof text === "string" ? [...new TextEncoder().encode(text)] : text });
  }
}

let world: SerialWorld;
const output = () => terminals.at(-1)!.output.replace(/\u001b\[[0-9;]*m/g, "");
// Until every native call the panel made has been answered and its reply read.
const settle = () => act(() => untilIdle(() => world.fake.unread() > 0));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const portMenu = () => screen.getByTitle("Serial port") as HTMLSelectElement;
const menuLabels = (select: HTMLSelectElement) => [...select.options].map((option) => option.textContent);
const inputLine = () => screen.getByRole("textbox") as HTMLInputElement;
const stored = () => JSON.parse(localStorage.getItem(SERIAL_PREFS_KEY) ?? "null");

async function mount(props: { visible?: boolean; onActivity?: () => void } = {}) {
  const onActivity = props.onActivity ?? vi.fn();
  const view = render(<SerialMonitor visible={props.visible ?? true} onActivity={onActivity} />);
  await settle();
  return { ...view, onActivity };
}

async function connect(props: { visible?: boolean; onActivity?: () => void } = {}) {
  const view = await mount(props);
  fireEvent.click(button("Open"));
  await settle();
  return view;
}

async function typeAndSend(text: string) {
  fireEvent.change(inputLine(), { target: { value: text } });
  fireEvent.keyDown(inputLine(), { key: "Enter" });
  await settle();
}

beforeEach(() => {
  world = new SerialWorld();
  terminals.length = 0;
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});

// --- Ports and connections ------------------------------------------------------------------------

describe("SerialMonitor ports", () => {
  it("offers no port when none is there, and Open stays disabled", async () => {
    world.ports = [];
    await mount();
    expect(menuLabels(portMenu())).toEqual(["No serial ports"]);
    expect(button("Open").disabled).toBe(true);
    expect(inputLine().placeholder).toBe("Open the serial port first");
  });

  it("chooses the first port without storing it, labels ports by description, keeps a missing chosen one", async () => {
    await mount();
    expect(menuLabels(portMenu())).toEqual(["/dev/ttyACM0 — STLink (0483:374B)", "/dev/ttyUSB1"]);
    expect(portMenu().value).toBe("/dev/ttyACM0");
    expect(stored()).toBeNull();
    cleanup();

    localStorage.setItem(SERIAL_PREFS_KEY, JSON.stringify({ port: "/dev/ttyACM7" }));
    await mount();
    expect(menuLabels(portMenu())[0]).toBe("/dev/ttyACM7 (not connected)");
    expect(portMenu().value).toBe("/dev/ttyACM7");
  });

  it("lists the ports each time it is shown and on ↻, and writes a listing failure in red", async () => {
    const view = await mount({ visible: false });
    expect(world.calls("serial_ports")).toHaveLength(0);
    view.rerender(<SerialMonitor visible onActivity={view.onActivity} />);
    await settle();
    world.failures.serial_ports = "Can't list serial ports: udev";
    fireEvent.click(screen.getByTitle("Refresh serial ports"));
    await settle();
    expect(world.calls("serial_ports")).toHaveLength(2);
    expect(terminals[0].output).toBe("\u001b[31mCan't list serial ports: udev\u001b[0m\r\n");
  });
});

describe("SerialMonitor connection", () => {
  it("marks dropped bytes where they are missing, counts them as received, and acknowledges what was written", async () => {
    await connect();
    const term = terminals[0];
    term.holdWrites = true;
    const acks = () => world.calls("plugin:channel|ack");
    world.data("abc");
    world.emit({ kind: "dropped", count: 4096 });
    world.data("xyz\n");
    expect(await screen.findByText("RX 4103 · TX 0")).toBeTruthy();
    expect(output()).toContain("abc\n— 4096 bytes dropped —\r\nxyz\n");
    await settle();
    expect(acks()).toEqual([]);

    term.written();
    // What the native side counts: the bytes it sent, not the ones it let go.
    await vi.waitFor(() => expect(acks().at(-1)).toEqual({ channel: world.channel, total: 7 }));
  });

  it("opens, shows received text with counts, switches to hex on a fresh line, and closes", async () => {
    await connect();
    expect(world.calls("serial_open")).toEqual([{ name: "/dev/ttyACM0", baud: 115200, events: expect.stringMatching(/^__CHANNEL__:/) }]);
    expect(button("Close")).toBeTruthy();
    world.data("hé");
    world.data([0xc3]);
    world.data([0xa9, 0x21]);
    expect(await screen.findByText("RX 6 · TX 0")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Hex"));
    world.data([0x55, 0xaa]);
    fireEvent.click(button("Close"));
    await settle();
    expect(world.calls("serial_close")).toHaveLength(1);
    expect(output()).toBe("— Opened /dev/ttyACM0, 115200 —\r\nhéé!\n55 AA \n— Closed —\r\n");
    expect(button("Open")).toBeTruthy();
    expect(stored()).toEqual({ ...SERIAL_DEFAULTS, port: "/dev/ttyACM0", hex: true });
  });

  it("opens again on a change of port or baud while connected, and stays closed when that fails", async () => {
    await connect();
    fireEvent.change(screen.getByTitle("Baud rate"), { target: { value: "921600" } });
    await settle();
    world.failures.serial_open = "Can't open /dev/ttyUSB1: Permission denied";
    fireEvent.change(portMenu(), { target: { value: "/dev/ttyUSB1" } });
    await settle();
    expect(world.calls("serial_open").map(({ name, baud }) => [name, baud])).toEqual([
      ["/dev/ttyACM0", 115200],
      ["/dev/ttyACM0", 921600],
      ["/dev/ttyUSB1", 921600],
    ]);
    expect(output()).toContain("— Opened /dev/ttyACM0, 921600 —\r\nCan't open /dev/ttyUSB1: Permission denied\r\n");
    expect(button("Open")).toBeTruthy();
    expect(stored()).toMatchObject({ port: "/dev/ttyUSB1", baud: 921600 });
    // Not connected: a choice is only stored.
    fireEvent.change(screen.getByTitle("Baud rate"), { target: { value: "9600" } });
    await settle();
    expect(world.calls("serial_open")).toHaveLength(3);
  });

  it("marks activity for data while hidden but not for a loss, which refreshes the ports", async () => {
    // Hidden, the panel has not listed the ports: the stored choice is what it opens.
    localStorage.setItem(SERIAL_PREFS_KEY, JSON.stringify({ port: "/dev/ttyACM0" }));
    const { onActivity } = await connect({ visible: false });
    for (const text of ["x", "", "", ""]) world.data(text);
    await vi.waitFor(() => expect(onActivity).toHaveBeenCalledTimes(1));
    const listed = world.calls("serial_ports").length;
    world.emit({ kind: "lost", error: "Broken pipe" });
    await settle();
    expect(onActivity).toHaveBeenCalledTimes(1);
    expect(terminals[0].output).toContain("x\n\u001b[31mSerial port disconnected: Broken pipe\u001b[0m\r\n");
    expect(world.calls("serial_ports")).toHaveLength(listed + 1);
    expect(button("Open")).toBeTruthy();
    expect(inputLine().disabled).toBe(true);
  });

  it("stamps received lines when time stamps are on", async () => {
    await connect();
    fireEvent.click(screen.getByLabelText("Timestamps"));
    world.data("a\nb");
    await vi.waitFor(() => expect(output()).toMatch(/\r\n\[\d\d:\d\d:\d\d\.\d{3}\] a\n\[\d\d:\d\d:\d\d\.\d{3}\] b$/));
  });

  it("hands a stream of many small chunks to the terminal and the counter in a few writes and renders", async () => {
    let renders = 0;
    render(
      <Profiler id="serial" onRender={() => (renders += 1)}>
        <SerialMonitor visible onActivity={() => {}} />
      </Profiler>,
    );
    await settle();
    fireEvent.click(button("Open"));
    await settle();
    const term = terminals[0];
    const [writesBefore, rendersBefore] = [term.writes, renders];
    // 50 deliveries of 100 one-line chunks, as a board at full speed sends them.
    const lines = Array.from({ length: 5000 }, (_, n) => `line ${n}\n`);
    let next = 0;
    act(() => {
      for (let batch = 0; batch < 50; batch += 1) {
        const items = lines.slice(batch * 100, batch * 100 + 100).map((line) => ({
          c: world.channel,
          i: next++,
          m: { kind: "data", bytes: [...new TextEncoder().encode(line)] },
        }));
        world.fake.deliver(items);
      }
    });
    const total = lines.join("").length;
    expect(await screen.findByText(`RX ${total} · TX 0`)).toBeTruthy();
    expect(output().endsWith(lines.join(""))).toBe(true);
    expect(term.writes - writesBefore).toBeLessThan(10);
    expect(renders - rendersBefore).toBeLessThan(10);
  });

  it("counts a steady stream a few times a second, while its text reaches the terminal at once", async () => {
    let renders = 0;
    render(
      <Profiler id="serial" onRender={() => (renders += 1)}>
        <SerialMonitor visible onActivity={() => {}} />
      </Profiler>,
    );
    await settle();
    fireEvent.click(button("Open"));
    await settle();
    const rendersBefore = renders;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      // A second of 100 KB/s: a chunk every 10 ms.
      for (let n = 0; n < 100; n += 1) {
        world.data(`${"x".repeat(999)}\n`);
        act(() => vi.advanceTimersByTime(10));
        expect(output().length).toBeGreaterThanOrEqual(n * 1000);
      }
      act(() => vi.advanceTimersByTime(1000));
    } finally {
      vi.useRealTimers();
    }
    expect(screen.getByText("RX 100000 · TX 0")).toBeTruthy();
    expect(renders - rendersBefore).toBeLessThanOrEqual(6);
  });

  it("forgets bytes not yet counted when cleared", async () => {
    await connect();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      world.data("abc");
      act(() => vi.advanceTimersByTime(20));
      expect(output()).toContain("abc");
      fireEvent.click(button("Clear"));
      act(() => vi.advanceTimersByTime(1000));
    } finally {
      vi.useRealTimers();
    }
    expect(screen.getByText("RX 0 · TX 0")).toBeTruthy();
  });

  it("clears the terminal and both counters, and closes the port when it goes away", async () => {
    const view = await connect();
    world.data("abc");
    await typeAndSend("hi");
    expect(await screen.findByText("RX 3 · TX 3")).toBeTruthy();
    fireEvent.click(button("Clear"));
    expect(screen.getByText("RX 0 · TX 0")).toBeTruthy();
    expect(terminals[0].output).toBe("");
    expect(terminals[0].options).toMatchObject({ convertEol: true, scrollback: 10000 });
    view.unmount();
    expect(world.calls("serial_close")).toHaveLength(1);
    expect(terminals[0].disposed).toBe(true);
  });
});

// --- Sending --------------------------------------------------------------------------------------

describe("SerialMonitor sending", () => {
  it.each([
    ["text with CRLF", { ending: "crlf" }, "hello", [...new TextEncoder().encode("hello\r\n")]],
    ["text without an ending", { ending: "none" }, "é", [0xc3, 0xa9]],
    ["hex bytes, never with an ending", { ending: "crlf", hexSend: true }, "0x55,aa 1", [0x55, 0xaa, 0x01]],
  ])("sends %s and counts the bytes", async (_, prefs, text, bytes) => {
    localStorage.setItem(SERIAL_PREFS_KEY, JSON.stringify(prefs));
    await connect();
    await typeAndSend(text);
    expect(world.calls("serial_write")).toEqual([{ bytes }]);
    expect(screen.getByText(`RX 0 · TX ${bytes.length}`)).toBeTruthy();
    expect(inputLine().value).toBe("");
  });

  it("keeps the input and says why when the text is no hex or the write fails", async () => {
    localStorage.setItem(SERIAL_PREFS_KEY, JSON.stringify({ hexSend: true }));
    await connect();
    expect(inputLine().placeholder).toBe("Hex bytes, such as 55 AA 01");
    expect((screen.getByTitle("Line ending added when sending") as HTMLSelectElement).disabled).toBe(true);
    await typeAndSend("5G");
    world.failures.serial_write = "Send failed: Operation timed out";
    await typeAndSend("01");
    expect(world.calls("serial_write")).toEqual([{ bytes: [1] }]);
    expect(output()).toContain("\r\nNot hex bytes: 5G\r\nSend failed: Operation timed out\r\n");
    expect(inputLine().value).toBe("01");
    expect(screen.getByText("RX 0 · TX 0")).toBeTruthy();
  });

  it("keeps a history of 50 distinct lines, walked with the arrow keys", async () => {
    await connect();
    for (let index = 1; index <= 51; index += 1) await typeAndSend(`line ${index}`);
    await typeAndSend("line 40");
    const walk = (key: string, times: number) => {
      for (let index = 0; index < times; index += 1) fireEvent.keyDown(inputLine(), { key });
      return inputLine().value;
    };
    expect(walk("ArrowUp", 1)).toBe("line 40");
    expect(walk("ArrowUp", 1)).toBe("line 51");
    expect(walk("ArrowUp", 60)).toBe("line 2");
    expect(walk("ArrowDown", 1)).toBe("line 3");
    expect(walk("ArrowDown", 60)).toBe("");
    // 52 rendered sends: seconds on a loaded machine, well past the default limit.
  }, 30_000);

  it("does nothing for an empty input", async () => {
    await connect();
    expect(button("Send").disabled).toBe(true);
    fireEvent.keyDown(inputLine(), { key: "Enter" });
    await settle();
    expect(world.calls("serial_write")).toEqual([]);
  });
});

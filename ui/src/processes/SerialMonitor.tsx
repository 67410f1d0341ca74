// The serial page of the bottom panel: pick a port and a baud rate, watch what the board sends
// as text or hexadecimal bytes, and send lines or bytes back.

import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import { type SerialEvent, type SerialPortEntry, errText, serialClose, serialOpen, serialPorts, serialWrite } from "../commands";
import { localize } from "../i18n";
import { BAUD_RATES, LINE_ENDINGS, SerialDecoder, dimLine, errorLine, parseHexInput } from "./serialData";
import { type SerialPrefs, loadSerialPrefs, saveSerialPrefs } from "./serialPrefs";
import { type Terminal, createTerminal } from "./terminal";

export interface SerialMonitorProps {
  visible: boolean;
  /** Data arrived while the page was hidden. */
  onActivity: () => void;
}

const HISTORY_LIMIT = 50;
// A board streams in many small chunks; one terminal write, one render and one activity mark per
// interval instead of one per chunk keeps the page's garbage, and with it the web process, small.
const FLUSH_MS = 16;
// The byte counter is read by a person, and each update renders the whole panel: a few a second.
const COUNT_MS = 250;

function portLabel(port: SerialPortEntry): string {
  return port.description === "" ? port.name : `${port.name} — ${port.description}`;
}

export function SerialMonitor(props: SerialMonitorProps) {
  const { visible } = props;
  const [ports, setPorts] = useState<SerialPortEntry[]>([]);
  const [prefs, setPrefs] = useState<SerialPrefs>(loadSerialPrefs);
  const [connected, setConnected] = useState<string | null>(null);
  const [rx, setRx] = useState(0);
  const [tx, setTx] = useState(0);
  const [input, setInput] = useState("");
  const history = useRef<string[]>([]);
  const historyPosition = useRef(0);
  const host = useRef<HTMLDivElement>(null);
  const terminal = useRef<Terminal | null>(null);
  const decoder = useRef(new SerialDecoder());
  // The channel handler of an open port outlives the render that made it.
  const latest = useRef({ prefs, visible, onActivity: props.onActivity });
  latest.current = { prefs, visible, onActivity: props.onActivity };

  // Received text and byte count not yet handed to the terminal and the counter; `taken` is what
  // the native side hears of once the terminal has written it, so it never runs ahead of the page.
  const pending = useRef({ text: "", bytes: 0, taken: 0, acknowledge: (_amount: number) => {}, unseen: false, timer: 0 });
  const uncounted = useRef({ bytes: 0, timer: 0 });
  const countRx = () => {
    const { bytes, timer } = uncounted.current;
    clearTimeout(timer);
    uncounted.current = { bytes: 0, timer: 0 };
    if (bytes !== 0) setRx((count) => count + bytes);
  };
  const flush = () => {
    const { text, bytes, taken, acknowledge, unseen, timer } = pending.current;
    clearTimeout(timer);
    pending.current = { ...pending.current, text: "", bytes: 0, taken: 0, unseen: false, timer: 0 };
    const written = () => acknowledge(taken);
    if (text !== "" && terminal.current) terminal.current.write(text, written);
    else written();
    if (bytes !== 0) {
      const counting = uncounted.current;
      counting.bytes += bytes;
      if (counting.timer === 0) counting.timer = window.setTimeout(countRx, COUNT_MS);
    }
    if (unseen) latest.current.onActivity();
  };
  // Anything else written keeps its place after the data received before it.
  const write = (text: string) => {
    flush();
    terminal.current?.write(text);
  };
  // Status lines always start on a line of their own.
  const status = (line: string) => write(decoder.current.boundary() + line);

  const refresh = () => {
    serialPorts().then(
      (list) => {
        setPorts(list);
        // Chosen, not stored: it is stored with the next change of any preference.
        setPrefs((current) => (current.port === "" && list.length > 0 ? { ...current, port: list[0].name } : current));
      },
      (reason: unknown) => status(errorLine(errText(reason))),
    );
  };

  const onSerialEvent = (event: SerialEvent, acknowledge: (amount: number) => void) => {
    if (event.kind === "dropped") {
      // The board sent them all; the log shows where some are missing and how many.
      pending.current.bytes += event.count;
      status(dimLine(localize("serial.dropped", { count: event.count })));
      return;
    }
    if (event.kind === "lost") {
      setConnected(null);
      status(errorLine(localize("serial.lost", { error: event.error })));
      refresh();
      return;
    }
    const bytes = Uint8Array.from(event.bytes);
    const { prefs: current, visible: shown } = latest.current;
    const text = current.hex ? decoder.current.hex(bytes, current.timestamps) : decoder.current.text(bytes, current.timestamps);
    const queued = pending.current;
    queued.text += text;
    queued.bytes += bytes.length;
    queued.taken += bytes.length;
    queued.acknowledge = acknowledge;
    queued.unseen ||= !shown;
    if (queued.timer === 0) queued.timer = window.setTimeout(flush, FLUSH_MS);
  };

  const open = async (port: string, baud: number) => {
    if (port === "") return;
    try {
      await serialOpen(port, baud, onSerialEvent);
      setConnected(port);
      status(dimLine(localize("serial.opened", { port, baud })));
    } catch (reason) {
      setConnected(null);
      status(errorLine(errText(reason)));
    }
  };

  const close = async () => {
    await serialClose().catch(() => {});
    setConnected(null);
    status(dimLine(localize("serial.closed")));
  };

  const updatePrefs = (change: Partial<SerialPrefs>): SerialPrefs => {
    const merged = { ...latest.current.prefs, ...change };
    latest.current.prefs = merged;
    setPrefs(merged);
    saveSerialPrefs(merged);
    return merged;
  };

  // The native side closes the old port before it opens the new one.
  const choose = (change: Pick<SerialPrefs, "port"> | Pick<SerialPrefs, "baud">) => {
    const merged = updatePrefs(change);
    if (connected !== null) void open(merged.port, merged.baud);
  };

  const switchView = (change: Pick<SerialPrefs, "hex"> | Pick<SerialPrefs, "timestamps">) => {
    write(decoder.current.boundary());
    updatePrefs(change);
  };

  const send = async () => {
    const text = input;
    if (connected === null || text === "") return;
    const { hexSend, ending } = latest.current.prefs;
    let bytes: Uint8Array;
    if (hexSend) {
      const parsed = parseHexInput(text);
      if (parsed === null) {
        status(errorLine(localize("serial.notHex", { input: text })));
        return;
      }
      bytes = parsed;
    } else {
      const suffix = Object.hasOwn(LINE_ENDINGS, ending) ? LINE_ENDINGS[ending].text : "";
      bytes = new TextEncoder().encode(text + suffix);
    }
    try {
      await serialWrite(bytes);
    } catch (reason) {
      status(errorLine(errText(reason)));
      return;
    }
    setTx((count) => count + bytes.length);
    history.current = [...history.current.filter((entry) => entry !== text), text].slice(-HISTORY_LIMIT);
    historyPosition.current = history.current.length;
    setInput("");
  };

  const onInputKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void send();
      return;
    }
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    event.preventDefault();
    const entries = history.current;
    const step = event.key === "ArrowUp" ? -1 : 1;
    historyPosition.current = Math.min(Math.max(historyPosition.current + step, 0), entries.length);
    setInput(entries[historyPosition.current] ?? "");
  };

  const clear = () => {
    flush();
    clearTimeout(uncounted.current.timer);
    uncounted.current = { bytes: 0, timer: 0 };
    terminal.current?.reset();
    decoder.current = new SerialDecoder();
    setRx(0);
    setTx(0);
  };

  useEffect(() => {
    const created = createTerminal(host.current!, { convertEol: true, scrollback: 10000 });
    terminal.current = created.term;
    return () => {
      clearTimeout(pending.current.timer);
      pending.current = { ...pending.current, text: "", bytes: 0, taken: 0, unseen: false, timer: 0 };
      clearTimeout(uncounted.current.timer);
      uncounted.current = { bytes: 0, timer: 0 };
      created.dispose();
      terminal.current = null;
      serialClose().catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (visible) refresh();
  }, [visible]);

  const portListed = ports.some((port) => port.name === prefs.port);
  // A baud rate stored outside the menu's choices is shown as it is used.
  const baudChoices = BAUD_RATES.includes(prefs.baud) ? BAUD_RATES : [...BAUD_RATES, prefs.baud];
  const isConnected = connected !== null;
  const placeholder = !isConnected
    ? localize("serial.openFirst")
    : localize(prefs.hexSend ? "serial.hexPlaceholder" : "serial.textPlaceholder");

  return (
    <div className="serial">
      <div className="serial-bar">
        <select
          title={localize("serial.port")}
          value={prefs.port}
          onChange={(event) => choose({ port: event.target.value })}
        >
          {ports.length === 0 && prefs.port === "" && <option value="">{localize("serial.none")}</option>}
          {prefs.port !== "" && !portListed && (
            <option value={prefs.port}>{localize("serial.notConnected", { port: prefs.port })}</option>
          )}
          {ports.map((port) => (
            <option key={port.name} value={port.name}>
              {portLabel(port)}
            </option>
          ))}
        </select>
        <button type="button" className="icon-button" title={localize("serial.refresh")} onClick={refresh}>
          ↻
        </button>
        <select
          title={localize("serial.baud")}
          value={prefs.baud}
          onChange={(event) => choose({ baud: Number(event.target.value) })}
        >
          {baudChoices.map((baud) => (
            <option key={baud} value={baud}>
              {baud}
            </option>
          ))}
        </select>
        {isConnected ? (
          <button type="button" onClick={() => void close()}>
            {localize("serial.close")}
          </button>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={prefs.port === ""}
            onClick={() => void open(prefs.port, prefs.baud)}
          >
            {localize("serial.open")}
          </button>
        )}
        <span className="serial-sep" />
        <label className="check">
          <input type="checkbox" checked={prefs.hex} onChange={(event) => switchView({ hex: event.target.checked })} />
          {localize("serial.hex")}
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={prefs.timestamps}
            onChange={(event) => switchView({ timestamps: event.target.checked })}
          />
          {localize("serial.timestamps")}
        </label>
        <button type="button" onClick={clear}>
          {localize("serial.clear")}
        </button>
        <span className="serial-counts">{localize("serial.counts", { rx, tx })}</span>
      </div>
      <div className="serial-output">
        <div className="terminal-host" ref={host} />
      </div>
      <div className="serial-input">
        <input
          type="text"
          value={input}
          disabled={!isConnected}
          placeholder={placeholder}
          onChange={(event) => setInput(event.target.value)}
          onKeyDown={onInputKey}
        />
        <select
          title={localize("serial.endingTitle")}
          value={prefs.ending}
          disabled={prefs.hexSend}
          onChange={(event) => updatePrefs({ ending: event.target.value })}
        >
          {Object.entries(LINE_ENDINGS).map(([key, ending]) => (
            <option key={key} value={key}>
              {ending.label}
            </option>
          ))}
        </select>
        <label className="check">
          <input type="checkbox" checked={prefs.hexSend} onChange={(event) => updatePrefs({ hexSend: event.target.checked })} />
          {localize("serial.hexSend")}
        </label>
        <button type="button" disabled={!isConnected || input === ""} onClick={() => void send()}>
          {localize("serial.send")}
        </button>
      </div>
    </div>
  );
}

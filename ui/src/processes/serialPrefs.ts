// The serial monitor's choices, kept in the page's storage so that they survive restarts.

export interface SerialPrefs {
  port: string;
  baud: number;
  hex: boolean;
  timestamps: boolean;
  /** A key of LINE_ENDINGS. */
  ending: string;
  hexSend: boolean;
}

export const SERIAL_PREFS_KEY = "korvo-studio.serial";

export const SERIAL_DEFAULTS: Readonly<SerialPrefs> = {
  port: "",
  baud: 115200,
  hex: false,
  timestamps: false,
  ending: "lf",
  hexSend: false,
};

/** The stored prefs over the defaults; anything unreadable gives the defaults. */
export function loadSerialPrefs(): SerialPrefs {
  try {
    const text = localStorage.getItem(SERIAL_PREFS_KEY);
    if (text === null) return { ...SERIAL_DEFAULTS };
    const stored: unknown = JSON.parse(text);
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return { ...SERIAL_DEFAULTS };
    return { ...SERIAL_DEFAULTS, ...stored };
  } catch {
    return { ...SERIAL_DEFAULTS };
  }
}

export function saveSerialPrefs(prefs: SerialPrefs): void {
  try {
    localStorage.setItem(SERIAL_PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // A full or disabled storage only costs the choices their persistence.
  }
}

// Stand-in for the serial monitor page of the bottom panel.

export interface SerialMonitorProps {
  visible: boolean;
  /** Data arrived while the page was hidden. */
  onActivity: () => void;
}

export function SerialMonitor(_props: SerialMonitorProps) {
  return <div className="serial" />;
}

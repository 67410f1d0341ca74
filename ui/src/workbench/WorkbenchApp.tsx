import { useEffect, useState } from "react";
import "../editor/monaco";
import { currentLanguage } from "../i18n";
import "../styles.css";

export function WorkbenchApp() {
  const [ready, setReady] = useState(false);
  useEffect(() => setReady(true), []);
  return (
    <div className="workbench" data-ready={ready ? "true" : undefined}>
      <h1>Korvo Studio</h1>
      <p id="language-id">{currentLanguage()}</p>
    </div>
  );
}

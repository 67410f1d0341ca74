import { useEffect, useState } from "react";
import { onMenu } from "../commands";
import "../editor/monaco";
import { currentLanguage } from "../i18n";
import "../styles.css";

export function WorkbenchApp() {
  const [ready, setReady] = useState(false);
  const [lastMenu, setLastMenu] = useState("");
  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | undefined;
    onMenu((item) => setLastMenu(item))
      .then((end) => {
        if (ended) end();
        else unlisten = end;
      })
      .catch((reason) => console.error(reason))
      .finally(() => setReady(true));
    return () => {
      ended = true;
      unlisten?.();
    };
  }, []);
  return (
    <div className="workbench" data-ready={ready ? "true" : undefined}>
      <h1>Korvo Studio</h1>
      <p id="language-id">{currentLanguage()}</p>
      <p id="last-menu">{lastMenu}</p>
    </div>
  );
}

import { localize } from "../i18n";
import { basename, dirname } from "../paths";

export interface WelcomeScreenProps {
  recent: readonly string[];
  /** Without a path the workbench asks for a project file. */
  onOpen: (path?: string) => void;
  onNew: () => void;
  onSettings: () => void;
}

export function WelcomeScreen({ recent, onOpen, onNew, onSettings }: WelcomeScreenProps) {
  return (
    <div className="welcome">
      <h1>Korvo Studio</h1>
      <div className="welcome-sub">{localize("welcome.slogan")}</div>
      <div className="welcome-actions">
        <button type="button" className="primary" onClick={() => onNew()}>
          {localize("menu.newProject")}
        </button>
        <button type="button" onClick={() => onOpen()}>
          {localize("menu.openProject")}
        </button>
        <button type="button" onClick={() => onSettings()}>
          {localize("common.settings")}
        </button>
      </div>
      {recent.length > 0 && (
        <div className="recent">
          <h3>{localize("welcome.recent")}</h3>
          {recent.map((path) => (
            <div key={path} className="recent-row" title={path} onClick={() => onOpen(path)}>
              <span className="recent-name">{basename(path).replace(/\.kpj$/, "")}</span>
              <span className="recent-dir">{dirname(path)}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

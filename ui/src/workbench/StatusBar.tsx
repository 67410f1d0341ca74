import type { CursorPosition, TextModel } from "../editor/monaco";
import { languageDisplayName } from "../editor/languages";
import { localize } from "../i18n";

export interface Problems {
  errors: number;
  warnings: number;
}

export interface StatusBarProps {
  problems: Problems | null;
  path: string | null;
  /** Null while a form or nothing is shown. */
  model: TextModel | null;
  cursor: CursorPosition | null;
}

export function StatusBar({ problems, path, model, cursor }: StatusBarProps) {
  const options = model?.getOptions();
  return (
    <footer className="statusbar">
      <div className="statusbar-group">
        {problems && (
          <>
            <span className={problems.errors > 0 ? "status-error" : undefined}>
              {localize("status.errors", { count: problems.errors })}
            </span>
            <span className={problems.warnings > 0 ? "status-warn" : undefined}>
              {localize("status.warnings", { count: problems.warnings })}
            </span>
          </>
        )}
      </div>
      <div className="statusbar-group">
        {path !== null && options && (
          <>
            {cursor && (
              <span>
                {localize("status.position", { line: cursor.lineNumber, column: cursor.column })}
              </span>
            )}
            <span>
              {options.insertSpaces
                ? localize("status.spaces", { size: options.tabSize })
                : localize("status.tabs", { size: options.tabSize })}
            </span>
            <span>UTF-8</span>
            <span>{languageDisplayName(path)}</span>
          </>
        )}
      </div>
    </footer>
  );
}

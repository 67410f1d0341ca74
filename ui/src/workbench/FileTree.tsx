// The side bar: the project's files, with a field for making a new one.

import { type ReactNode, useState } from "react";
import type { FileNode } from "../commands";
import { localize } from "../i18n";

export interface FileTreeProps {
  width: number;
  nodes: FileNode[];
  active: string | null;
  dirty: ReadonlySet<string>;
  onOpen: (path: string) => void;
  /** A file whose name is not UTF-8 was chosen; it is not opened. */
  onNotOpenable: (path: string) => void;
  onCreate: (path: string) => void;
  onRefresh: () => void;
}

export function FileTree({
  width,
  nodes,
  active,
  dirty,
  onOpen,
  onNotOpenable,
  onCreate,
  onRefresh,
}: FileTreeProps) {
  // Folder paths the user closed; kept by path, so a folder stays closed when the list reloads.
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [creating, setCreating] = useState(false);

  const toggle = (path: string) =>
    setCollapsed((closed) => {
      const next = new Set(closed);
      if (!next.delete(path)) next.add(path);
      return next;
    });

  const rows: ReactNode[] = [];
  const addRows = (list: FileNode[], depth: number) => {
    list.forEach((node, index) => {
      const folder = node.children !== null;
      const open = folder && !collapsed.has(node.path);
      // Such a path may be another file's too (a\xff.py and a\xfe.py both show as a\uFFFD.py).
      const named = !node.notUtf8;
      const classes = ["tree-row", named && node.path === active && "active", !named && "not-utf8"];
      rows.push(
        <div
          key={named ? node.path : `${node.path}\u0000${index}`}
          className={classes.filter(Boolean).join(" ")}
          style={{ paddingLeft: 8 + 14 * depth }}
          title={named || folder ? node.path : localize("project.notUtf8Name", { path: node.path })}
          onClick={() =>
            folder ? toggle(node.path) : named ? onOpen(node.path) : onNotOpenable(node.path)
          }
        >
          <span className="tree-twisty">{folder ? (open ? "▾" : "▸") : ""}</span>
          <span className="tree-name">{node.name}</span>
          {named && dirty.has(node.path) && <span className="dirty-dot">●</span>}
        </div>,
      );
      if (open) addRows(node.children!, depth + 1);
    });
  };
  addRows(nodes, 0);

  return (
    <aside className="sidebar" style={{ width }}>
      <div className="sidebar-header">
        <span>{localize("tree.files")}</span>
        <div className="sidebar-actions">
          <button
            type="button"
            className="icon-button"
            title={localize("tree.newFile")}
            onClick={() => setCreating(true)}
          >
            +
          </button>
          <button
            type="button"
            className="icon-button"
            title={localize("tree.refresh")}
            onClick={() => onRefresh()}
          >
            ↻
          </button>
        </div>
      </div>
      {creating && (
        <input
          className="tree-input"
          autoFocus
          placeholder={localize("tree.placeholder")}
          onBlur={() => setCreating(false)}
          onKeyDown={(event) => {
            if (event.key === "Escape") setCreating(false);
            else if (event.key === "Enter") {
              event.preventDefault();
              const path = event.currentTarget.value.trim();
              setCreating(false);
              if (path !== "") onCreate(path);
            }
          }}
        />
      )}
      <div className="tree">{rows}</div>
    </aside>
  );
}

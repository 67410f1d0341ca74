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
  onCreate: (path: string) => void;
  onRefresh: () => void;
}

export function FileTree({
  width,
  nodes,
  active,
  dirty,
  onOpen,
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
    for (const node of list) {
      const folder = node.children !== null;
      const open = folder && !collapsed.has(node.path);
      rows.push(
        <div
          key={node.path}
          className={node.path === active ? "tree-row active" : "tree-row"}
          style={{ paddingLeft: 8 + 14 * depth }}
          title={node.path}
          onClick={() => (folder ? toggle(node.path) : onOpen(node.path))}
        >
          <span className="tree-twisty">{folder ? (open ? "▾" : "▸") : ""}</span>
          <span className="tree-name">{node.name}</span>
          {dirty.has(node.path) && <span className="dirty-dot">●</span>}
        </div>,
      );
      if (open) addRows(node.children!, depth + 1);
    }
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

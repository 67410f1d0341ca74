// The dividers that resize the side bar and the bottom panel by dragging.

import { type MouseEvent as ReactMouseEvent, useState } from "react";

export const MIN_PANEL_HEIGHT = 80;
export const MIN_SIDEBAR_WIDTH = 140;
export const MAX_SIDEBAR_WIDTH = 600;

/** The bottom panel may grow to the window's inner height less this. */
const PANEL_HEADROOM = 200;

function startDrag(bodyClass: string, onMove: (event: MouseEvent) => void): void {
  document.body.classList.add(bodyClass);
  const end = () => {
    window.removeEventListener("mousemove", onMove);
    window.removeEventListener("mouseup", end);
    document.body.classList.remove(bodyClass);
  };
  window.addEventListener("mousemove", onMove);
  window.addEventListener("mouseup", end);
}

export function useDividers() {
  const [panelHeight, setPanelHeight] = useState(240);
  const [sidebarWidth, setSidebarWidth] = useState(240);

  const startPanelDrag = (event: ReactMouseEvent) => {
    const startY = event.clientY;
    const startHeight = panelHeight;
    startDrag("resizing-row", (move) => {
      const height = Math.max(MIN_PANEL_HEIGHT, startHeight + (startY - move.clientY));
      setPanelHeight(Math.min(height, window.innerHeight - PANEL_HEADROOM));
    });
  };
  const startSidebarDrag = (event: ReactMouseEvent) => {
    const startX = event.clientX;
    const startWidth = sidebarWidth;
    startDrag("resizing-col", (move) => {
      const width = startWidth + (move.clientX - startX);
      setSidebarWidth(Math.min(Math.max(width, MIN_SIDEBAR_WIDTH), MAX_SIDEBAR_WIDTH));
    });
  };

  return { panelHeight, sidebarWidth, startPanelDrag, startSidebarDrag };
}

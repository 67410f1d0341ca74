// The toolbar's line icons, drawn in a 24 × 24 box; the style sheet gives the strokes their look.

import type { ReactNode } from "react";

export interface ToolIconProps {
  className?: string;
  children: ReactNode;
}

export function ToolIcon({ className, children }: ToolIconProps) {
  return (
    <svg
      className={className ? `tool-icon ${className}` : "tool-icon"}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const SpinnerIcon = () => (
  <ToolIcon className="spin">
    <path d="M21 12a9 9 0 1 1-6.219-8.56" />
  </ToolIcon>
);

export const HammerIcon = () => (
  <ToolIcon>
    <path d="m15 12-8.5 8.5a2.12 2.12 0 1 1-3-3L12 9" />
    <path d="M17.64 15 22 10.64" />
    <path d="m20.91 11.7-1.25-1.25a2.4 2.4 0 0 1-.71-1.7V7.5L15.7 4.2A6 6 0 0 0 11.4 2.5H9l.92.82A6.18 6.18 0 0 1 12 7.94v1.56l2 2h2.47a2.4 2.4 0 0 1 1.7.7l1.25 1.25" />
  </ToolIcon>
);

export const DownloadIcon = () => (
  <ToolIcon>
    <path d="M12 15V3" />
    <path d="m7 10 5 5 5-5" />
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
  </ToolIcon>
);

export const StopIcon = () => (
  <ToolIcon className="filled">
    <rect x="4" y="4" width="16" height="16" rx="2" />
  </ToolIcon>
);

export const GearIcon = () => (
  <ToolIcon>
    <path d="M12.22 2h-.44a2 2 0 0 0-2 2v.18a2 2 0 0 1-1 1.73l-.43.25a2 2 0 0 1-2 0l-.15-.08a2 2 0 0 0-2.73.73l-.22.38a2 2 0 0 0 .73 2.73l.15.1a2 2 0 0 1 1 1.72v.51a2 2 0 0 1-1 1.74l-.15.09a2 2 0 0 0-.73 2.73l.22.38a2 2 0 0 0 2.73.73l.15-.08a2 2 0 0 1 2 0l.43.25a2 2 0 0 1 1 1.73V20a2 2 0 0 0 2 2h.44a2 2 0 0 0 2-2v-.18a2 2 0 0 1 1-1.73l.43-.25a2 2 0 0 1 2 0l.15.08a2 2 0 0 0 2.73-.73l.22-.39a2 2 0 0 0-.73-2.73l-.15-.08a2 2 0 0 1-1-1.74v-.5a2 2 0 0 1 1-1.74l.15-.09a2 2 0 0 0 .73-2.73l-.22-.38a2 2 0 0 0-2.73-.73l-.15.08a2 2 0 0 1-2 0l-.43-.25a2 2 0 0 1-1-1.73V4a2 2 0 0 0-2-2z" />
    <circle cx="12" cy="12" r="3" />
  </ToolIcon>
);

export const ChevronIcon = () => (
  <ToolIcon>
    <path d="m6 9 6 6 6-6" />
  </ToolIcon>
);

export const CheckIcon = () => (
  <ToolIcon>
    <path d="M20 6 9 17l-5-5" />
  </ToolIcon>
);

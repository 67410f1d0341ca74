import type { ReactNode } from "react";

export interface ToolButtonProps {
  /** The tooltip, also the button's accessible name. */
  title: string;
  className?: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}

export function ToolButton({ title, className, disabled, onClick, children }: ToolButtonProps) {
  return (
    <button
      type="button"
      className={className ? `tool-button ${className}` : "tool-button"}
      title={title}
      aria-label={title}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

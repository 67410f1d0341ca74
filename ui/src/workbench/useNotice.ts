// The one-line notice bar, and the questions that report a failed dialog there.

import { useEffect, useState } from "react";
import * as native from "../commands";
import { errText } from "../commands";

export const NOTICE_MS = 6000;

export interface Notices {
  notice: string | null;
  setNotice: (text: string | null) => void;
  showNotice: (text: string) => void;
  noticeFailure: (reason: unknown) => void;
  ask: (message: string, options: native.MessageDialogOptions) => Promise<boolean>;
}

export function useNotice(): Notices {
  const [notice, setNotice] = useState<string | null>(null);

  const showNotice = (text: string) => setNotice(text);
  const noticeFailure = (reason: unknown) => showNotice(errText(reason));

  /** A question with two buttons; a failed dialog counts as no. */
  const ask = (message: string, options: native.MessageDialogOptions) =>
    native.messageDialog(message, options).then(
      (answer) => answer === true,
      (reason: unknown) => {
        noticeFailure(reason);
        return false;
      },
    );

  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  return { notice, setNotice, showNotice, noticeFailure, ask };
}

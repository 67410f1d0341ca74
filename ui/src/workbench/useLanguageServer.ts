// The one language-server session: made once the editor's module has loaded, started with the
// open project's folder, and the problem counts it reports.

import { type MutableRefObject, useEffect, useRef, useState } from "react";
import type { Project } from "../commands";
import { editorLoaded, preloadEditor } from "../editor/loadEditor";
import type { LspSession } from "../processes/LspSession";
import type { Notices } from "./useNotice";
import type { Problems } from "./StatusBar";

export type OpenLocation = (uri: string, line: number, column: number) => void;

export function useLanguageServer(
  project: Project | null,
  { setNotice, noticeFailure }: Pick<Notices, "setNotice" | "noticeFailure">,
) {
  const [problems, setProblems] = useState<Problems | null>(null);
  const lspSession = useRef<LspSession | null>(null);
  /** A project directory opened before the session existed, for the session to start with. */
  const lspDeferred = useRef<string | null>(null);
  // The session, made once, reaches the handler of the latest render through this.
  const definitionHandler: MutableRefObject<OpenLocation> = useRef<OpenLocation>(() => {});

  useEffect(() => {
    let mounted = true;

    // Fetching the editor's module waits for the first paint. The module is evaluated (60 MB) only
    // once the user is at the page, while they pick a project, or when a file is about to open
    // (usePanel.ts); the language-server client loads with it, since it feeds the editor.
    preloadEditor();
    let session: LspSession | null = null;
    editorLoaded()
      .then(() => import("../processes/LspSession"))
      .then(({ LspSession }) => {
        if (!mounted) return;
        session = new LspSession({
          onProblems: (counts) => mounted && setProblems(counts),
          onMessage: (text) => mounted && setNotice(text),
          openLocation: (uri, line, column) => definitionHandler.current(uri, line, column),
        });
        lspSession.current = session;
        const dir = lspDeferred.current;
        lspDeferred.current = null;
        if (dir !== null) void session.start(dir);
      })
      .catch((reason: unknown) => mounted && noticeFailure(reason));

    return () => {
      mounted = false;
      session?.dispose();
      lspSession.current = null;
    };
  }, []);

  const projectDir = project?.dir;
  const projectKpj = project?.kpj;
  useEffect(() => {
    if (projectDir === undefined) return;
    if (lspSession.current) void lspSession.current.start(projectDir);
    else lspDeferred.current = projectDir;
  }, [projectDir, projectKpj]);

  return { problems, lspSession, definitionHandler };
}

// Stand-in for the project-settings form shown in the project file's tab.

import type { Project } from "../commands";
import type { TextModel } from "../editor/monaco";

export interface ProjectFormProps {
  project: Project;
  model: TextModel;
  /** Why renaming is not possible right now, or null. */
  renameBlocked: string | null;
  onRename: (kpj: string) => Promise<void>;
  onShowSource: () => void;
}

export function ProjectForm(_props: ProjectFormProps) {
  return <div className="settings-page" />;
}

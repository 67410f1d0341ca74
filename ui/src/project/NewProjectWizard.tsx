// Stand-in for the New-Project wizard.

import { localize } from "../i18n";

export interface NewProjectWizardProps {
  recent: string[];
  onCreated: (kpjPath: string) => void;
  onClose: () => void;
}

export function NewProjectWizard({ onClose }: NewProjectWizardProps) {
  return (
    <div className="modal-backdrop">
      <div className="modal wizard">
        <div className="modal-actions">
          <button onClick={onClose}>{localize("common.cancel")}</button>
        </div>
      </div>
    </div>
  );
}

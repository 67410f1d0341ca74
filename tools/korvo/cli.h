#pragma once

namespace korvo_standin {

// The command line: --version, chips [--json], build NAME.kpj, lsp --stdio NAME.kpj.
int run_cli(int argc, char** argv);

} // namespace korvo_standin

// The commands of fp-eval. Each returns the process's exit status and
// throws std::invalid_argument for bad options.
#pragma once

namespace fp_eval {

int navigate(int argc, char** argv);
int heartbeat(int argc, char** argv);
int accuracy(int argc, char** argv);

}  // namespace fp_eval

// zerafin-task: the developers' runner for benchmarks, acceptance checks and
// scripts (src/cli/u_task_runner.h).
#include "cli/u_task_runner.h"

int main(int argc, char** argv)
{
    return RunTaskRunner(argc, argv);
}

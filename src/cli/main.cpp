// zerafin-cli: the command line of Zerafin, for servers without a display.
#include "u_cli.h"

int main(int argc, char** argv)
{
    return RunCli(argc, argv);
}

// The agent's entry point; the start-up sequence lives in startup/.
#include "startup/startup.h"

int main(int argc, char** argv) { return rulewarden::startup::Run(argc, argv); }

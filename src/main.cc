#include "server/server.h"

int main(int argc, char** argv) { return server::run_server(argc, argv); }

#include "tools/meshport/meshport.h"

int main(int argc, char** argv) { return meshport_main(argc, argv); }

/*
 * Process entry point: hands the arguments to Main and exits with its result.
 */
#include "run.h"

int main(int argc, char** argv) { return zv::helper::Main(argc, argv); }

/*
 * Program entry: hands straight over to run, which never returns.
 */
#include "lib.hpp"

int main() { run(); }

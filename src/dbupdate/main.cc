#include "dbupdate/run.h"

// Arguments are ignored and standard input is never read.
int main() { return dbupdate::run(); }

// The reader's names that prelude.h declares, defined so that a block can be
// run: a handler that does nothing with its value, a job that does no work,
// and the main that runs the block.
#include "readme/prelude.h"

void handle(int) {}

void job::run() {}

void block();

int main() { block(); }

// What the C++20 half of the mixed-standards program offers the C++17 half:
// calls on a waitqueue that the C++17 half made and also uses.
#pragma once

#include "queue/waitqueue.h"

// A value taken from q with C++20's stop token (never stopped); -1 if none came.
int takeWithStdToken(waitqueue<int>& q);

// A value taken from a or b by waitDeQAny with C++20's stop token, a's first; -1 if none.
int takeAnyWithStdToken(waitqueue<int>& a, waitqueue<int>& b);

// Waits on q with a std::stop_token whose source the call itself stops after
// a moment: true if the wait ended stopped.
bool stoppedWhileWaiting(waitqueue<int>& q);

void putFromCxx20(waitqueue<int>& q, int v);

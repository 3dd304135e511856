// In-process tests: threads that task code starts with pthread_create join
// the task of the thread that started them (as they would in a program).
#pragma once

#include <l4host/testing.h>

namespace standins::testing {

// Marks the calling thread as running code of `task`; threads it creates
// from now on join that task.
void adopt_task(l4h::testing::TestTask *task);

} // namespace standins::testing

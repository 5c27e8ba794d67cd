// Set-up that a test executable's main runs before any test: one of two
// definitions is linked in, the plain one or the one that configures the
// foundation library's logging.
#ifndef TESTING_TEST_PROCESS_SET_UP_H_
#define TESTING_TEST_PROCESS_SET_UP_H_

namespace testing_support {

void SetUpTestProcess();

}  // namespace testing_support

#endif  // TESTING_TEST_PROCESS_SET_UP_H_

// The program as a user meets it: run the built executable and compare its
// whole standard output with the report it must write.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#if !defined(_WIN32)
#include <sys/wait.h>  // WIFEXITED, WEXITSTATUS
#endif

namespace {

// Where the platforms differ: how a child is run and its status read, and what
// a newline becomes on standard output (a text stream on Windows).
#if defined(_WIN32)
FILE* openPipe(const std::string& command) {
    // Binary mode: the bytes as the program wrote them, line ends included.
    return _popen(command.c_str(), "rb");
}
int closePipe(FILE* pipe) { return _pclose(pipe); }
const std::string lineEnd = "\r\n";
#else
FILE* openPipe(const std::string& command) { return popen(command.c_str(), "r"); }
int closePipe(FILE* pipe) {
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
const std::string lineEnd = "\n";
#endif

// The report; each '#' stands for one elapsed time, written in decimal.
const char expectedReport[] =
    "\n  Testing mtqueue with node pool "
    "\n ================================\n"
    "\n  Testing queued values "
    "\n -----------------------\n"
    "\n  enQing 0, enQing 1, enQing 2, enQing 3, enQing 4"
    "\n  deQing 0, deQing 1, deQing 2"
    "\n  enQing 5, enQing 6"
    "\n  deQing 3, deQing 4, deQing 5, deQing 6\n"
    "\n  Testing node pool stores and retrieves "
    "\n ----------------------------------------\n"
    "\n ---------------------------------------------"
    "\n  enQueuing a large number of items "
    "\n  should fill queue but leave node pool empty"
    "\n ---------------------------------------------\n"
    "\n  size of queue          = 500000"
    "\n  size of free node pool = 0"
    "\n  elapsed time           = #\n\n"
    "\n --------------------------------------------"
    "\n  deQueuing until queue is empty "
    "\n  should fill node pool while emptying queue"
    "\n --------------------------------------------\n"
    "\n  size of queue          = 0"
    "\n  size of free node pool = 500000"
    "\n  elapsed time           = #\n\n"
    "\n --------------------------------------------"
    "\n  enQueuing a large number of items "
    "\n  should fill queue while emptying node pool "
    "\n --------------------------------------------\n"
    "\n  size of queue          = 500000"
    "\n  size of free node pool = 0"
    "\n  elapsed time           = #\n\n";

struct runResult {
    std::string output;
    int status;
};

runResult runProgram(const std::string& path) {
    runResult r{{}, -1};
    // Quoted, so that a build directory with spaces in its path still works;
    // a program built for another processor runs under the tests' emulator.
    const std::string emulator = MTQUEUE_DRIVER_EMULATOR;
    const std::string command = (emulator.empty() ? "" : emulator + " ") + "\"" + path + "\"";
    FILE* pipe = openPipe(command);
    if (pipe == nullptr)
        return r;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, got);
    r.status = closePipe(pipe);
    return r;
}

// Empty if actual is the report with a decimal number at each '#' and with
// each newline written as lineEnd; otherwise where and how they part.
std::string mismatch(const std::string& actual) {
    std::size_t at = 0;
    for (const char* t = expectedReport; *t != '\0'; ++t) {
        if (*t == '#') {
            std::size_t digits = at;
            while (digits < actual.size() && std::isdigit(static_cast<unsigned char>(actual[digits])))
                ++digits;
            if (digits == at)
                return "no elapsed time at byte " + std::to_string(at);
            at = digits;
            continue;
        }
        const std::string want = *t == '\n' ? lineEnd : std::string(1, *t);
        if (actual.compare(at, want.size(), want) != 0)
            return "output parts from the report at byte " + std::to_string(at) +
                   ", expected report text:\n" + std::string(t).substr(0, 60) + "\nbut the program wrote:\n" +
                   actual.substr(at, 60);
        at += want.size();
    }
    if (at != actual.size())
        return "extra output after the report: " + actual.substr(at, 60);
    return {};
}

TEST(Driver, writes_the_whole_report_and_exits_with_zero) {
    runResult r = runProgram(MTQUEUE_DRIVER_PATH);
    EXPECT_EQ(mismatch(r.output), "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

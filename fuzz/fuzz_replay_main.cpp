// The MinGW replay of a harness under Wine: runs LLVMFuzzerTestOneInput over
// every file of the folders and files named, against the real Windows calls
// that the native build cannot make. With --mutate SECONDS [SEED] it then
// goes on with random mutations of those inputs (bit flips, byte changes,
// insertions, cuts and splices; not coverage-guided) until the time is up,
// and writes an input that fails to fuzz-failure-<n> before it aborts.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

std::vector<uint8_t>* g_current = nullptr;

// An abort (a property failed) or a fault leaves the input in a file.
void KeepCurrent() {
    if (!g_current) return;
    char name[64];
    std::snprintf(name, sizeof(name), "fuzz-failure-%lu", static_cast<unsigned long>(GetCurrentProcessId()));
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(g_current->data()), static_cast<std::streamsize>(g_current->size()));
    std::fprintf(stderr, "fuzz replay: the failing input is in %s\n", name);
}

// First in line, so that no handler of the run-time's hides the fault; only
// faults that no code of the harness or product handles.
LONG WINAPI OnFault(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_STACK_OVERFLOW &&
        code != EXCEPTION_ILLEGAL_INSTRUCTION && code != EXCEPTION_INT_DIVIDE_BY_ZERO &&
        code != EXCEPTION_ARRAY_BOUNDS_EXCEEDED)
        return EXCEPTION_CONTINUE_SEARCH;
    std::fprintf(stderr, "fuzz replay: exception 0x%08lx at %p\n", static_cast<unsigned long>(code),
                 exception->ExceptionRecord->ExceptionAddress);
    KeepCurrent();
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int) { KeepCurrent(); }

// KIVO_FUZZ_TRACE=1 writes each input to fuzz-current before it runs: a
// fault that leaves no stack to write it with (a stack overflow) keeps it.
const bool g_trace = std::getenv("KIVO_FUZZ_TRACE") != nullptr;
const bool g_count = std::getenv("KIVO_FUZZ_COUNT") != nullptr;

void Run(Input& input) {
    if (g_trace)
        std::ofstream("fuzz-current", std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    g_current = &input;
    // An empty input still gets a valid pointer, as libFuzzer gives it.
    static const uint8_t kNothing = 0;
    LLVMFuzzerTestOneInput(input.empty() ? &kNothing : input.data(), input.size());
    g_current = nullptr;
}

void Mutate(Input& input, const std::vector<Input>& corpus, std::mt19937& random) {
    const int rounds = 1 + static_cast<int>(random() % 4);
    for (int r = 0; r < rounds; ++r) {
        const size_t at = input.empty() ? 0 : random() % input.size();
        switch (random() % 7) {
            case 0:
                if (!input.empty()) input[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:
                if (!input.empty()) input[at] = static_cast<uint8_t>(random());
                break;
            case 2: input.insert(input.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
            case 3:
                if (!input.empty())
                    input.erase(input.begin() + static_cast<ptrdiff_t>(at),
                                input.begin() + static_cast<ptrdiff_t>(std::min(input.size(), at + 1 + random() % 8)));
                break;
            case 4: {
                static const uint8_t kInteresting[] = {0,   0x7F, 0x80, 0xFF, '%',  '#',  '?',  '/',  '\\', ':',
                                                       '@', 0xC3, 0xED, 0xF0, 0xD8, 0xDC, '\r', '\n', '*',  '.'};
                if (!input.empty()) input[at] = kInteresting[random() % sizeof(kInteresting)];
                break;
            }
            case 5: {
                const Input& other = corpus[random() % corpus.size()];
                if (other.empty()) break;
                const size_t from = random() % other.size();
                const size_t length = std::min(other.size() - from, size_t{1} + random() % 32);
                input.insert(input.begin() + static_cast<ptrdiff_t>(at), other.begin() + static_cast<ptrdiff_t>(from),
                             other.begin() + static_cast<ptrdiff_t>(from + length));
                break;
            }
            default:
                if (input.size() > 1) input.resize(at + 1);
                break;
        }
    }
    if (input.size() > 4096) input.resize(4096);
}

Input ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    AddVectoredExceptionHandler(1, OnFault);
    ULONG guarantee = 64 * 1024;  // stack left for OnFault after an overflow
    SetThreadStackGuarantee(&guarantee);
    std::signal(SIGABRT, OnAbort);
    double seconds = 0;
    unsigned seed = 1;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--mutate" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
            if (i + 1 < argc && argv[i + 1][0] != '-' && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            continue;
        }
        const std::filesystem::path path(argument);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file()) corpus.push_back(ReadFile(entry.path()));
        } else {
            corpus.push_back(ReadFile(path));
        }
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "usage: %s [--mutate SECONDS [SEED]] CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    for (Input& input : corpus) Run(input);
    std::printf("fuzz replay: %zu inputs passed\n", corpus.size());
    if (seconds <= 0) return 0;

    std::mt19937 random(seed);
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    unsigned long long executions = 0;
    // The inputs follow from the seed and the corpus alone: KIVO_FUZZ_SAVE=N
    // writes the N-th (from 0) to fuzz-input-N instead of running them.
    const char* save = std::getenv("KIVO_FUZZ_SAVE");
    const unsigned long long saved = save ? std::strtoull(save, nullptr, 10) : 0;
    for (; GetTickCount64() < end; ++executions) {
        Input input = corpus[random() % corpus.size()];
        Mutate(input, corpus, random);
        if (save) {
            if (executions < saved) continue;
            std::ofstream("fuzz-input-" + std::to_string(saved), std::ios::binary)
                .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
            return 0;
        }
        if (g_count && executions % 200 == 0) std::fprintf(stderr, "fuzz replay: %llu\n", executions);
        Run(input);
    }
    std::printf("fuzz replay: %llu mutated inputs passed in %.0f s (seed %u)\n", executions, seconds, seed);
    return 0;
}

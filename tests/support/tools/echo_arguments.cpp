// echo-arguments FILE CODE [ARGS...]: the child of the process conformance tests. Writes each of
// ARGS, as its C runtime split the command line, on a line of its own to FILE, then exits with
// CODE; with "sleep" for CODE it waits a minute to be terminated instead. With "-" for FILE the
// lines go to standard output, and standard error gets one line of its own.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 64;
    }
    if (std::string(argv[1]) == "-") {
        for (int i = 3; i < argc; ++i) {
            std::cout << argv[i] << '\n';
        }
        std::cout.flush();
        std::cerr << "the error line\n";
    } else {
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        for (int i = 3; i < argc; ++i) {
            out << argv[i] << '\n';
        }
    }
    if (std::string(argv[2]) == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    return std::atoi(argv[2]);
}

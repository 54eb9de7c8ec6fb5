// Writes the tasklet harness program (tasklet_harness.h) to the file named by its one argument, for the
// Python test that compiles it and compares its results with NumPy.
#include <fstream>
#include <iostream>

#include "krel/testing/tasklet_harness.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tasklet_harness_writer <output.cpp>\n";
        return 2;
    }
    std::ofstream out(argv[1]);
    out << krel::testing::tasklet_harness_source();
    out.close();
    return out ? 0 : 1;
}

#include <cstdio>

// The headless agent. Its start-up and shutdown arrive with the alarm pipeline;
// until then the program only reports that it is not ready.
int main() {
    std::printf("sentinexd: built; the alarm pipeline is not part of this build yet.\n");
    return 0;
}

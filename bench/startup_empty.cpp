// Does nothing, linked with the program's libraries: what starting a process that loads them
// costs, the floor beside the program's start to its first window.
int main() { return 0; }

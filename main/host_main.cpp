// Headless group server entry.
int main() { return 0; }

// The program's entry; the flow lives in app/.
int main() { return 0; }

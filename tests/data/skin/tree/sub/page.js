function start() {
    return "started";
}

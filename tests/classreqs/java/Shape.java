// An enum without a package, for the class scanner's tests.
public enum Shape {
    ROUND,
    SQUARE;

    public Shape next() {
        return values()[(ordinal() + 1) % values().length];
    }
}

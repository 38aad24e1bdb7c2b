// Long and Double constants and generic arrays, for the class scanner's tests.
package org.vok.sample;

import java.util.HashMap;
import java.util.Map;

final class Helper {
    static final long BIG = 1L << 40;
    static final double HALF = 0.5;
    static final float THIRD = 0.33f;
    static final int LARGE = 123456789;

    static String greet(String name) {
        return "Hello, " + name + BIG + HALF + THIRD + LARGE;
    }

    @SuppressWarnings("unchecked")
    static Map<String, Integer>[] maps(int n) {
        Map<String, Integer>[] all = new Map[n];
        for (int i = 0; i < n; i++)
            all[i] = new HashMap<String, Integer>();
        return all;
    }
}

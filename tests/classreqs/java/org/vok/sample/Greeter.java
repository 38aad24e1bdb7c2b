// Keyword constants, an inner class, arrays and an interface, for the class
// scanner's tests.
package org.vok.sample;

import java.util.ArrayList;
import java.util.List;

public class Greeter implements Runnable {
    public static final String REVISION = "$Revision: 2.6.8.4 $";
    public static final String EPOCH = "VOK_Epoch: 4";
    public static final String REQUIRES =
        "VOK_Requires: java(org.example.text.Parser) java(org.example.io.LineReader)>=1.5";

    private final List<String> names = new ArrayList<String>();
    private String[][] table = new String[2][];
    private int[] counts = new int[3];

    public class Inner {
        public Helper helper() {
            return new Helper();
        }
    }

    public void run() {
        for (String name : names)
            System.out.println(Helper.greet(name) + counts.length + table.length);
    }

    public static void main(String[] args) throws java.io.IOException {
        new Greeter().run();
    }
}

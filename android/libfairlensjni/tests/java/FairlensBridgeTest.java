import com.tembril.lib.Fairlens4ImageJni;
import com.tembril.lib.QeltImage;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.Random;

/**
 * Drives libfairlensjni through its Java natives, as a camera application
 * does: "test" runs the checks and writes the RGBA frames for the python
 * transcription, "bench" times Process against System.arraycopy.
 *
 * usage: FairlensBridgeTest test <dump dir> <vendor stats file>
 *        FairlensBridgeTest bench <iterations>
 */
public class FairlensBridgeTest {
    static final int NV21 = QeltImage.FORMAT_NV21;
    static final int RGBA = QeltImage.FORMAT_RGBA32;
    static final int BRIGHTNESS = 1;  // the stand-in filter adds this level to every luma byte
    static int failures = 0;
    static Path statsFile;

    static void check(String name, boolean ok, String detail) {
        System.out.println((ok ? "ok " : "FAIL ") + name + (ok ? "" : " " + detail));
        if (!ok) failures++;
    }

    static void check(String name, boolean ok) {
        check(name, ok, "");
    }

    static Map<String, Long> stats() throws IOException {
        Map<String, Long> m = new HashMap<>();
        if (!Files.exists(statsFile)) return m;
        for (String item : Files.readString(statsFile).trim().split(" ")) {
            String[] kv = item.split("=");
            if (kv.length == 2) m.put(kv[0], Long.parseLong(kv[1]));
        }
        return m;
    }

    static long delta(Map<String, Long> before, Map<String, Long> after, String key) {
        return after.getOrDefault(key, 0L) - before.getOrDefault(key, 0L);
    }

    static byte[] random(int size, long seed) {
        byte[] b = new byte[size];
        new Random(seed).nextBytes(b);
        return b;
    }

    static void test(Path dir) throws IOException {
        final int w = 640, h = 480;
        byte[] nv = random(w * h * 3 / 2, 7);
        QeltImage img = new QeltImage(NV21, w, h, nv.clone());

        // Before Init.
        check("GetVersion before Init is null", Fairlens4ImageJni.GetVersion() == null);
        check("FaceDetect before Init is 0", Fairlens4ImageJni.FaceDetect(img) == 0);
        check("Process before Init is 5", Fairlens4ImageJni.Process(img) == 5);
        check("pixels untouched before Init", Arrays.equals(img.mPlane, nv));
        check("SetFeatureLevel before Init is 0", Fairlens4ImageJni.SetFeatureLevel(BRIGHTNESS, 5) == 0);
        check("GetFeatureLevel before Init is 0", Fairlens4ImageJni.GetFeatureLevel(BRIGHTNESS) == 0);

        // Init, once.
        check("Init is 0", Fairlens4ImageJni.Init() == 0);
        check("a second Init is 5", Fairlens4ImageJni.Init() == 5);
        String version = Fairlens4ImageJni.GetVersion();
        check("GetVersion gives the filter's text", "Fairlens host stand-in 4.1.0.7".equals(version),
              String.valueOf(version));

        // Feature levels round-trip.
        int[][] levels = {{0, 7}, {1, -30}, {15, 99}, {BRIGHTNESS, 20}};
        for (int[] fl : levels) {
            check("SetFeatureLevel(" + fl[0] + ", " + fl[1] + ")", Fairlens4ImageJni.SetFeatureLevel(fl[0], fl[1]) == 0);
        }
        check("GetFeatureLevel(0)", Fairlens4ImageJni.GetFeatureLevel(0) == 7);
        check("GetFeatureLevel(15)", Fairlens4ImageJni.GetFeatureLevel(15) == 99);
        check("GetFeatureLevel(1)", Fairlens4ImageJni.GetFeatureLevel(BRIGHTNESS) == 20);
        check("an unknown feature is the filter's error", Fairlens4ImageJni.SetFeatureLevel(16, 1) == 1);

        // FaceDetect counts the markers: 16 x 16 blocks of luma 255 on the grid.
        final int fw = 256, fh = 128;
        byte[] faces = new byte[fw * fh * 3 / 2];
        Arrays.fill(faces, (byte) 100);
        int[][] markers = {{0, 0}, {5, 2}, {15, 7}};
        for (int[] m : markers) fillBlock(faces, fw, m[0] * 16, m[1] * 16, (byte) 255);
        fillBlock(faces, fw, 8 * 16 + 8, 3 * 16, (byte) 255);  // off the grid
        fillBlock(faces, fw, 10 * 16, 5 * 16, (byte) 254);      // not a marker
        byte[] facesCopy = faces.clone();
        Map<String, Long> before = stats();
        int found = Fairlens4ImageJni.FaceDetect(new QeltImage(NV21, fw, fh, faces));
        Map<String, Long> after = stats();
        check("FaceDetect counts the markers", found == 3, String.valueOf(found));
        check("FaceDetect zeroes the result with the base library", delta(before, after, "set") == 1);
        check("FaceDetect leaves the pixels", Arrays.equals(faces, facesCopy));

        // Process on NV21: in place, luma + 20 clamped, chroma untouched, no allocation.
        before = stats();
        int status = Fairlens4ImageJni.Process(img);
        after = stats();
        check("Process on NV21 is 0", status == 0, String.valueOf(status));
        boolean exact = true;
        for (int i = 0; i < nv.length; i++) {
            int want = i < w * h ? Math.min(255, Math.max(0, (nv[i] & 0xff) + 20)) : (nv[i] & 0xff);
            if ((img.mPlane[i] & 0xff) != want) { exact = false; break; }
        }
        check("Process on NV21 filters the array in place", exact);
        check("Process on NV21 allocates nothing", delta(before, after, "alloc") == 0,
              before + " -> " + after);
        check("Process on NV21 reaches the filter once", delta(before, after, "process") == 1);

        // Process on RGBA: rgba -> nv21 -> filter -> nv21 -> rgba with alpha 0.
        final int rw = 320, rh = 240;
        byte[] rgba = random(rw * rh * 4, 11);
        Files.write(dir.resolve("rgba_in.bin"), rgba);
        QeltImage rimg = new QeltImage(RGBA, rw, rh, rgba.clone());
        before = stats();
        status = Fairlens4ImageJni.Process(rimg);
        after = stats();
        Files.write(dir.resolve("rgba_out.bin"), rimg.mPlane);
        check("Process on RGBA is 0", status == 0, String.valueOf(status));
        boolean alpha = true;
        for (int i = 3; i < rimg.mPlane.length; i += 4) alpha &= rimg.mPlane[i] == 0;
        check("Process on RGBA writes alpha 0", alpha);
        check("Process on RGBA allocates one buffer and frees it",
              delta(before, after, "alloc") == 1 && delta(before, after, "free") == 1, before + " -> " + after);
        check("FaceDetect on RGBA runs", Fairlens4ImageJni.FaceDetect(new QeltImage(RGBA, rw, rh, rgba.clone())) == 0);

        // An unsupported format: 3, pixels untouched.
        byte[] other = random(64 * 64 * 4, 13);
        QeltImage oimg = new QeltImage(0x303, 64, 64, other.clone());
        check("Process on format 0x303 is 3", Fairlens4ImageJni.Process(oimg) == 3);
        check("FaceDetect on format 0x303 is 0", Fairlens4ImageJni.FaceDetect(oimg) == 0);
        check("format 0x303 pixels untouched", Arrays.equals(oimg.mPlane, other));

        // Bad images: 2 from Process, 0 from FaceDetect, nothing touched.
        Object[][] bad = {
            {"a null image", null},
            {"a null plane", new QeltImage(NV21, 64, 64, null)},
            {"a short NV21 plane", new QeltImage(NV21, 64, 64, new byte[64 * 64 * 3 / 2 - 1])},
            {"a short RGBA plane", new QeltImage(RGBA, 64, 64, new byte[64 * 64 * 4 - 1])},
            {"an odd width", new QeltImage(NV21, 63, 64, new byte[64 * 64 * 2])},
            {"an odd height", new QeltImage(RGBA, 64, 63, new byte[64 * 64 * 4])},
            {"a zero width", new QeltImage(NV21, 0, 64, new byte[64])},
            {"a zero height", new QeltImage(RGBA, 64, 0, new byte[64])},
            {"a negative width", new QeltImage(NV21, -64, 64, new byte[64 * 64 * 2])},
            {"a negative height", new QeltImage(RGBA, 64, -64, new byte[64 * 64 * 4])},
            {"width x height overflowing int", new QeltImage(NV21, 65536, 65536, new byte[16])},
            {"width x height x 4 overflowing int", new QeltImage(RGBA, 46342, 46342, new byte[16])},
            {"negative overflow", new QeltImage(RGBA, -65536, -65536, new byte[16])},
        };
        for (Object[] c : bad) {
            QeltImage b = (QeltImage) c[1];
            byte[] copy = b != null && b.mPlane != null ? b.mPlane.clone() : null;
            before = stats();
            int p = Fairlens4ImageJni.Process(b);
            int f = Fairlens4ImageJni.FaceDetect(b);
            after = stats();
            check("Process on " + c[0] + " is 2", p == 2, String.valueOf(p));
            check("FaceDetect on " + c[0] + " is 0", f == 0, String.valueOf(f));
            check(c[0] + " reaches nothing", delta(before, after, "process") == 0
                  && delta(before, after, "face_detect") == 0 && delta(before, after, "alloc") == 0);
            if (copy != null) check(c[0] + " untouched", Arrays.equals(copy, b.mPlane));
        }

        // UnInit.
        check("UnInit is 0", Fairlens4ImageJni.UnInit() == 0);
        check("GetVersion after UnInit is null", Fairlens4ImageJni.GetVersion() == null);
        check("Process after UnInit is 5", Fairlens4ImageJni.Process(img) == 5);
        check("a second UnInit is 0", Fairlens4ImageJni.UnInit() == 0);
        check("Init again is 0", Fairlens4ImageJni.Init() == 0);
        check("UnInit again is 0", Fairlens4ImageJni.UnInit() == 0);
    }

    static void fillBlock(byte[] nv, int w, int x0, int y0, byte value) {
        for (int y = y0; y < y0 + 16; y++) Arrays.fill(nv, y * w + x0, y * w + x0 + 16, value);
    }

    static void bench(int iterations) {
        Fairlens4ImageJni.Init();
        Fairlens4ImageJni.SetFeatureLevel(BRIGHTNESS, 3);
        int[][] sizes = {{1920, 1080}, {4000, 3000}};
        for (int[] s : sizes) {
            for (int format : new int[] {NV21, RGBA}) {
                int bytes = format == NV21 ? s[0] * s[1] * 3 / 2 : s[0] * s[1] * 4;
                QeltImage img = new QeltImage(format, s[0], s[1], random(bytes, 5));
                byte[] copy = new byte[bytes];
                Fairlens4ImageJni.Process(img);  // warm up
                long t0 = System.nanoTime();
                for (int i = 0; i < iterations; i++) Fairlens4ImageJni.Process(img);
                long t1 = System.nanoTime();
                for (int i = 0; i < iterations; i++) System.arraycopy(img.mPlane, 0, copy, 0, bytes);
                long t2 = System.nanoTime();
                double process = (t1 - t0) / 1e6 / iterations, floor = (t2 - t1) / 1e6 / iterations;
                System.out.printf("bench Process %s %dx%d: %.2f ms per frame, System.arraycopy %.3f ms, ratio %.1f%n",
                                  format == NV21 ? "NV21" : "RGBA", s[0], s[1], process, floor,
                                  process / Math.max(floor, 1e-6));
            }
        }
        Fairlens4ImageJni.UnInit();
    }

    public static void main(String[] args) throws IOException {
        System.loadLibrary("fairlensjni");
        if (args.length >= 1 && args[0].equals("bench")) {
            bench(args.length > 1 ? Integer.parseInt(args[1]) : 5);
            return;
        }
        if (args.length < 3 || !args[0].equals("test")) {
            System.err.println("usage: FairlensBridgeTest test <dump dir> <vendor stats file> | bench [iterations]");
            System.exit(2);
        }
        statsFile = Path.of(args[2]);
        test(Path.of(args[1]));
        System.out.println("failures=" + failures);
        System.exit(failures == 0 ? 0 : 1);
    }
}

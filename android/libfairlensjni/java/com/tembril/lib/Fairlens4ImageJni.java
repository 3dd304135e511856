package com.tembril.lib;

/** The beauty filter of libfairlensjni, one filter per process. */
public class Fairlens4ImageJni {
    private Fairlens4ImageJni() {}

    /** The filter's version text; null before Init. */
    public static native String GetVersion();

    /** 0 on success, 5 when already initialised, 1 when the filter cannot be made. */
    public static native int Init();

    /** Releases the filter; always 0. */
    public static native int UnInit();

    public static native int SetFeatureLevel(int feature, int level);

    public static native int GetFeatureLevel(int feature);

    /** The number of faces; 0 on any failure. */
    public static native int FaceDetect(QeltImage image);

    /**
     * Filters the image in place: the filter's status, or 2 when the image
     * cannot be read (missing fields or plane, bad size, short plane), 3 for a
     * format other than RGBA32 and NV21, 5 before Init.
     */
    public static native int Process(QeltImage image);
}

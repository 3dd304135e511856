package com.tembril.lib;

/** An image handed to the beauty filter: pixel format, size and pixels. */
public class QeltImage {
    /** 32-bit RGBA, four bytes a pixel. */
    public static final int FORMAT_RGBA32 = 0x302;
    /** NV21: the luma plane, then V, U pairs of 2 x 2 blocks. */
    public static final int FORMAT_NV21 = 0x802;

    public int mQeltPixelArrayFormat;
    public int mWidth;
    public int mHeight;
    public byte[] mPlane;

    public QeltImage(int format, int width, int height, byte[] plane) {
        mQeltPixelArrayFormat = format;
        mWidth = width;
        mHeight = height;
        mPlane = plane;
    }
}

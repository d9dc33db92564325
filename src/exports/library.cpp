// The exported C entry points of the profiler library. Each one only decides and forwards; the
// logic lives in the modules under src/.

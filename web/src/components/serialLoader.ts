// A fragment loader for recorded playback whose requests run one at a time,
// in the order hls.js makes them. The recorder prepares one segment at a
// time and refuses a second preparation at once (503), while hls.js asks for
// a segment's initialisation and its media together; one after the other,
// the first request prepares the segment and the second finds it ready.
import Hls, { type FragmentLoaderConstructor, type LoaderCallbacks, type LoaderConfiguration, type LoaderContext } from 'hls.js';

export function serialLoader(): FragmentLoaderConstructor {
  let queue: Promise<void> = Promise.resolve();
  class SerialLoader extends Hls.DefaultConfig.loader {
    private cancelled = false;
    private release = () => {};

    load(context: LoaderContext, config: LoaderConfiguration, callbacks: LoaderCallbacks<LoaderContext>) {
      this.cancelled = false;
      queue = queue.then(
        () =>
          new Promise<void>((done) => {
            // Every way a load ends lets the next one start, exactly once.
            let released = false;
            this.release = () => {
              if (!released) {
                released = true;
                done();
              }
            };
            if (this.cancelled) return this.release();
            const then =
              <A extends unknown[]>(f?: (...a: A) => void) =>
              (...a: A) => {
                this.release();
                f?.(...a);
              };
            super.load(context, config, {
              ...callbacks,
              onSuccess: then(callbacks.onSuccess),
              onError: then(callbacks.onError),
              onTimeout: then(callbacks.onTimeout),
              onAbort: then(callbacks.onAbort),
            });
          }),
      );
    }

    abort() {
      this.cancelled = true;
      super.abort();
      this.release();
    }

    destroy() {
      this.cancelled = true;
      super.destroy();
      this.release();
    }
  }
  // The default loader serves every context type, fragments included.
  return SerialLoader as unknown as FragmentLoaderConstructor;
}

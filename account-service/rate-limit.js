// Sign-in attempts per client address and per account: a token bucket for each, in memory, with a
// bounded number of buckets (the least recently used go first), so that guessing passwords costs
// the guesser time and the service a fixed amount of memory.

export class RateLimit {
  // burst: attempts at once; perMinute: attempts regained a minute; most: buckets kept.
  constructor({ burst, perMinute, most = 10_000, now = () => Date.now() }) {
    this.burst = burst;
    this.rate = perMinute / 60_000;
    this.most = most;
    this.now = now;
    this.buckets = new Map();
  }

  #bucket(key) {
    const t = this.now();
    let bucket = this.buckets.get(key);
    if (bucket) {
      this.buckets.delete(key);
      bucket.tokens = Math.min(this.burst, bucket.tokens + (t - bucket.at) * this.rate);
      bucket.at = t;
    } else {
      bucket = { tokens: this.burst, at: t };
      if (this.buckets.size >= this.most) this.buckets.delete(this.buckets.keys().next().value);
    }
    this.buckets.set(key, bucket);
    return bucket;
  }

  // Seconds until `key` may try again, or 0 when it may now (and the attempt is counted).
  take(key) {
    const bucket = this.#bucket(key);
    if (bucket.tokens >= 1) {
      bucket.tokens -= 1;
      return 0;
    }
    return Math.ceil((1 - bucket.tokens) / this.rate / 1000);
  }
}

// One plotted series at one resolution, in time order, as the server sent it (thinned for a
// window: the page draws every point it gets). Values may be null (a gap).

export class Series {
  constructor() { this.clear(); }

  clear() { this.t = []; this.v = []; this.start = 0; }

  append(ts, vs) {
    for (let i = 0; i < ts.length; i++) { this.t.push(ts[i]); this.v.push(vs[i]); }
  }

  // Forgets the samples before time `before`; the arrays are cut only now and then, as
  // cutting copies them.
  trim(before) {
    while (this.start < this.t.length && this.t[this.start] < before) this.start++;
    if (this.start > 4096 && this.start * 2 > this.t.length) {
      this.t = this.t.slice(this.start); this.v = this.v.slice(this.start); this.start = 0;
    }
  }

  // The first index at or after time t.
  find(t) {
    let lo = this.start, hi = this.t.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (this.t[mid] < t) lo = mid + 1; else hi = mid; }
    return lo;
  }

  // [times, values] from time `from` to `to`.
  slice(from, to) {
    const lo = this.find(from), end = this.find(to + 1e-9);
    return [this.t.slice(lo, end), this.v.slice(lo, end)];
  }

  // The newest value, or null.
  last() { return this.v.length > this.start ? this.v[this.v.length - 1] : null; }
}

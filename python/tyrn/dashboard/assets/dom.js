// The page's elements, and the cheap ways of changing them.

export const $ = (id) => document.getElementById(id);

// Sets an element's text; the same text again is left alone, as setting it would still cost
// the page a layout.
export function show(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

// Which elements are in sight: views scrolled out of it are not redrawn until they come back.
export function watchSight() {
  const onScreen = new Set();
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) onScreen.add(entry.target);
      else onScreen.delete(entry.target);
    }
  });
  return { observe: (element) => observer.observe(element), has: (element) => onScreen.has(element) };
}

// Whether the screen is a phone's, as the pages' styles take it (max-width
// 520px): the tables then lay out for it. Read when a page is set up.
export const narrowScreen = () => typeof window !== 'undefined' && window.matchMedia('(max-width: 520px)').matches

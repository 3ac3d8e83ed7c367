export interface CustomTheme {
  accent?: string
  text?: string
  accent_alpha?: number
  text_alpha?: number
}
export interface BackgroundSettings {
  global_image?: string
  terminal_image?: string
  panel_opacity?: number
  overlay_opacity?: number
  terminal_opacity?: number
  terminal_overlay_opacity?: number
}
export type ThemeName = 'dark' | 'light'
export interface StoredLook {
  theme: ThemeName
  custom: CustomTheme | null
  bg: BackgroundSettings | null
}
export interface LookRoot {
  style: Pick<CSSStyleDeclaration, 'setProperty' | 'removeProperty'> & { colorScheme: string }
  classList: Pick<DOMTokenList, 'toggle'>
}
export function unitNumber(v: unknown, def: number): number
export function imageURL(v: unknown): string
export function applyLook(root: LookRoot, theme: string, custom: CustomTheme | null, bg: BackgroundSettings | null): void
export function readStoredLook(storage: Pick<Storage, 'getItem'>): StoredLook

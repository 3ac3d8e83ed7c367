// The API client table: import endpoints from here.
export { ApiError, apiURL, currentGuestToken, errorText, isAbort, onUnauthorized, setGuestToken } from './client'
export { showError, showSuccess } from './notify'
export * from './session'
export * from './settings'
export * from './ui'
export * from './guest'
export * from './quick'
export * from './terminal'

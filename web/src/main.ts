import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './element'
import './styles/app.css'
import App from './App.vue'
import { PUBLIC_PATHS, router } from './router'
import * as api from './api'
import { usePreferencesStore } from './stores/preferences'
import { useSessionStore } from './stores/session'
import { passEscapeThroughClosedSelects } from './lib/overlayFocus'
import { installDialogKeys } from './lib/dialogKeys'

const app = createApp(App)
app.use(createPinia())
app.use(router)
// The look is already on the page (index.html applied it); this reads the
// server's copy once and keeps the two in step from here on.
void usePreferencesStore().load()

// An administrator page whose session ran out goes to the login, and comes
// back after it.
api.onUnauthorized(() => {
  const here = router.currentRoute.value
  if (PUBLIC_PATHS.has(here.path) || useSessionStore().isGuest) return
  void router.replace({ path: '/admintvl', query: { next: here.fullPath } })
})
// The administrator's terminal look is kept on the server as well: adopt it
// once the session is known, so every browser opens terminals the same way.
let terminalAdopted = false
router.afterEach(() => {
  const session = useSessionStore()
  if (terminalAdopted || !session.admin || session.isGuest) return
  terminalAdopted = true
  api
    .getSettings()
    .then((s) => usePreferencesStore().adoptServerTerminal(s.terminal_prefs))
    .catch(() => {})
})

// Messages are about the page they came on: leaving it closes them (errors
// stay until closed otherwise).
router.afterEach((to, from) => {
  if (to.path !== from.path) api.closeMessages()
})

passEscapeThroughClosedSelects(document)
// Before the application mounts, so that this Esc handling comes ahead of
// Element's own on the document.
installDialogKeys(document, {
  confirmDiscard: () => api.confirmDanger('关闭后，在这里输入的内容不会保留。', '放弃已输入的内容？', '放弃', '继续编辑'),
})
app.mount('#app')

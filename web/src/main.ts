import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './element'
import './styles/app.css'
import App from './App.vue'
import { router } from './router'
import { usePreferencesStore } from './stores/preferences'

const app = createApp(App)
app.use(createPinia())
app.use(router)
// The look is already on the page (index.html applied it); this reads the
// server's copy once and keeps the two in step from here on.
void usePreferencesStore().load()
app.mount('#app')

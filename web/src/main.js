// Stand-in start-up until the full one lands: runs the splash, draws the charts and lets the
// sidebar switch tabs, so the page can be looked at.
import { callCommand } from './bridge.js';
import { elements, setCurrentTab, setPageState } from './state.js';
import { drawMiniFocusLine, drawTrendChart, redrawCharts, runSplash } from './charts.js';

runSplash();
for (const tab of elements.tabs) {
  tab.addEventListener('click', () => {
    for (const el of [...elements.tabs, ...elements.sections]) el.classList.remove('active');
    tab.classList.add('active');
    document.getElementById(`tab-${tab.dataset.tab}`)?.classList.add('active');
    setCurrentTab(tab.dataset.tab);
    setTimeout(redrawCharts, 30);
  });
}
drawMiniFocusLine();
drawTrendChart();
callCommand('get_state').then(setPageState);
